// ThreadSanitizer suppressions for test programs that decode with FFmpeg's threads or save images
// through OpenCV. Add this file to a test's SOURCES.
// - The system FFmpeg libraries are not instrumented, so the atomics that order their worker
//   threads (buffer reference counts, frame-thread progress) are invisible to ThreadSanitizer and
//   every threaded decode reports races inside libavcodec/libavutil.
// - OpenCV's codecs on Debian load GDAL, which takes two of its own mutexes in both orders on one
//   thread; that is reported as a potential deadlock inside GDAL.
// Only reports whose innermost frame is inside one of FFmpeg's libraries are suppressed (race_top):
// a race in Kadrillo's own code is reported even when FFmpeg called it or it calls into FFmpeg.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race_top:libavcodec.so\n"
           "race_top:libavutil.so\n"
           "race_top:libswscale.so\n"
           "race_top:libavformat.so\n"
           "deadlock:libgdal.so\n";
}
