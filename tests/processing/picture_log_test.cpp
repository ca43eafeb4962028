// The picture facts kept per frame for the view.

#include "processing/picture_log.h"

#include <gtest/gtest.h>

namespace kadrillo::processing {
namespace {

using decode::PictureFacts;

TEST(PictureLog, KeepsEachFramesFactsUntilItIsDeliveredAgain) {
    PictureLog log(5);
    EXPECT_EQ(log.at(0), std::nullopt) << "not delivered yet";
    log.record(0, {'I', true});
    log.record(2, {'B', false});
    log.record(4, {'?', false});  // the decoder said nothing: still delivered
    EXPECT_EQ(log.at(0), (PictureFacts{'I', true}));
    EXPECT_EQ(log.at(1), std::nullopt);
    EXPECT_EQ(log.at(2), (PictureFacts{'B', false}));
    EXPECT_EQ(log.at(4), (PictureFacts{'?', false}));
    log.record(2, {'P', false});  // delivered again, by another graph's decode
    EXPECT_EQ(log.at(2), (PictureFacts{'P', false}));
    // Outside the video: not kept, nothing to give.
    log.record(5, {'I', true});
    log.record(-1, {'I', true});
    EXPECT_EQ(log.at(5), std::nullopt);
    EXPECT_EQ(log.at(-1), std::nullopt);
    PictureLog none(0);
    none.record(0, {'I', true});
    EXPECT_EQ(none.at(0), std::nullopt);
}

}  // namespace
}  // namespace kadrillo::processing
