// ThreadSanitizer suppressions for the document's tests, which decode with FFmpeg's threads and
// save images through OpenCV.
// - The system FFmpeg libraries are not instrumented, so the atomics ordering their worker
//   threads are invisible and every threaded decode reports races inside them.
// - OpenCV's codecs on Debian load GDAL, which takes two of its own mutexes in both orders on one
//   thread; reported as a potential deadlock inside GDAL.
// Races in Kadrillo's own code are still reported unless one of those libraries is on the stack.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:libswscale.so\n"
           "race:libavformat.so\n"
           "deadlock:libgdal.so\n";
}
