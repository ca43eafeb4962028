// Snapshot bitmaps: names, exact header bytes and length, upright pictures for independent
// readers (OpenCV and the ffmpeg command line), and failures that leave no file behind.

#include "outputs/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "output_test_support.h"

namespace kadrillo::outputs {
namespace {

using testing::ScratchDir;

// The copy through memcpy lets a field start at an unaligned offset such as 2 or 18. The bytes are
// taken in the machine's own order, so the result matches the file on a little-endian machine.
// Nothing checks the range: offset plus the size of T must lie within bytes.
template <typename T>
T readLittle(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(BitmapHeaders, SizesDefaultsAndImageSize) {
    // The raw copy shows that the struct has no padding: with a gap after the two-byte type, the
    // bytes from index 2 on would shift. The 54 is the offset of the pixels, 14 bytes of file
    // header plus 40 of info header.
    const BITMAPFILEHEADER file;
    std::uint8_t bytes[14];
    std::memcpy(bytes, &file, sizeof bytes);
    const std::uint8_t expected[14] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));

    struct Case {
        int width, height, imageSize;
    };
    // Rows are padded to a multiple of four bytes: 321 pixels take 963 bytes and are stored in
    // 964, 1 pixel takes 3 and is stored in 4, while 320 pixels fill 960 exactly.
    for (const Case c : {Case{320, 240, 960 * 240}, Case{321, 10, 964 * 10}, Case{1, 1, 4},
                         Case{2, 3, 8 * 3}, Case{3, 2, 12 * 2}}) {
        const BITMAPINFOHEADER info = MakeBitmapInfoHeader(c.width, c.height);
        EXPECT_EQ(c.imageSize, ImageSize(info)) << c.width << "x" << c.height;
        EXPECT_EQ(static_cast<std::uint32_t>(c.imageSize), info.biSizeImage);
        EXPECT_EQ(40u, info.biSize);
        EXPECT_EQ(24, info.biBitCount);
        EXPECT_EQ(1, info.biPlanes);
    }
}

TEST(SnapshotNames, FileNameAndMessage) {
    // The index is padded with zeros to six places, and a longer one is kept whole.
    EXPECT_EQ("/v/clip.avi_000042.bmp", SnapshotFileName("/v/clip.avi", 42));
    EXPECT_EQ("/v/clip.avi_1234567.bmp", SnapshotFileName("/v/clip.avi", 1234567));
    // Only the low 32 bits of the index count, read as a signed number.
    EXPECT_EQ("a_000001.bmp", SnapshotFileName("a", (std::int64_t{1} << 32) + 1));
    // The low 32 bits read as -1, and the sign takes one of the six places.
    EXPECT_EQ("a_-00001.bmp", SnapshotFileName("a", 0xFFFFFFFF));
    EXPECT_EQ("Processed frame 7 -> clip.avi_000007.bmp", SnapshotMessage("clip.avi", 7));
}

class SnapshotFile : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SnapshotFile, ExactBytesAndUprightForReaders) {
    const auto [width, height] = GetParam();
    ScratchDir dir;
    const auto frame = testing::makeFrame(width, height, 3);
    const std::string name = dir.file("frame.bmp");
    {
        // At 321x17 the bitmap has 54 + 964 * 17 = 16442 bytes, so old content left behind the new
        // would show in the length check below.
        std::ofstream(name) << std::string(100000, 'x');  // replaced, not appended to
    }

    const WriteResult result =
        WriteSnapshot(name, frame.info, frame.buffer.data(), frame.buffer.size());
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(name, result.fileName);

    const auto bytes = testing::readFileBytes(name);
    // An assertion that stops the test, since the reads below index into these bytes without a
    // check.
    ASSERT_EQ(54 + frame.buffer.size(), bytes.size());
    EXPECT_EQ('B', bytes[0]);
    EXPECT_EQ('M', bytes[1]);
    EXPECT_EQ(frame.info.biSizeImage + 54, readLittle<std::uint32_t>(bytes, 2));
    EXPECT_EQ(0u, readLittle<std::uint32_t>(bytes, 6));
    EXPECT_EQ(54u, readLittle<std::uint32_t>(bytes, 10));
    // The caller's info header must land unchanged right after the 14 bytes of the file header.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 14, &frame.info, 40));
    EXPECT_EQ(width, readLittle<std::int32_t>(bytes, 18));
    // A positive height means that the rows are stored bottom first, which is why the readers
    // below are compared with the upright copy and not with the buffer.
    EXPECT_EQ(height, readLittle<std::int32_t>(bytes, 22));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 54, frame.buffer.data(), frame.buffer.size()));
    EXPECT_EQ(std::vector<std::string>{"frame.bmp"}, dir.entries());  // no temporary left

    // Unchanged mode keeps the channels as stored, so the type check really tests for 24 bits. A
    // failed read gives an empty matrix, which the type check stops.
    const cv::Mat read = cv::imread(name, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(CV_8UC3, read.type());
    ASSERT_EQ(width, read.cols);
    ASSERT_EQ(height, read.rows);
    for (int row = 0; row < height; ++row) {
        // Compared row by row, because the upright copy has no padding between rows while the
        // matrix may have some.
        ASSERT_EQ(0, std::memcmp(read.ptr(row), frame.upright.data() + row * width * 3,
                                 static_cast<std::size_t>(width) * 3))
            << "OpenCV row " << row;
    }
    EXPECT_EQ(frame.upright, testing::ffmpegDecodeBgr(name));
}

// One width without padding, one with a single padding byte a row, and the smallest picture.
INSTANTIATE_TEST_SUITE_P(Sizes, SnapshotFile,
                         ::testing::Values(std::pair{320, 240}, std::pair{321, 17},
                                           std::pair{1, 1}));

TEST(SnapshotFailure, ReportsTheFileAndReasonAndLeavesNothing) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(8, 4);

    // The folder does not exist: nothing can be created.
    const std::string missing = dir.file("no-such-folder/frame.bmp");
    WriteResult result =
        WriteSnapshot(missing, frame.info, frame.buffer.data(), frame.buffer.size());
    EXPECT_EQ(WriteStatus::Failed, result.status);
    EXPECT_NE(std::string::npos, result.message.find(missing)) << result.message;
    // The reason is compared with the system's own text for the error, not with fixed wording.
    EXPECT_NE(std::string::npos, result.message.find(std::strerror(ENOENT))) << result.message;
    EXPECT_TRUE(dir.entries().empty());

    // The name is taken by a folder: the bytes were written, then the rename fails and the
    // temporary file is removed again.
    const std::string folder = dir.file("taken.bmp");
    std::filesystem::create_directory(folder);
    result = WriteSnapshot(folder, frame.info, frame.buffer.data(), frame.buffer.size());
    EXPECT_EQ(WriteStatus::Failed, result.status);
    EXPECT_NE(std::string::npos, result.message.find(folder)) << result.message;
    EXPECT_EQ(std::vector<std::string>{"taken.bmp"}, dir.entries());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace kadrillo::outputs
