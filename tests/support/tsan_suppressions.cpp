// ThreadSanitizer suppressions for test programs that decode with FFmpeg's threads or save images
// through OpenCV. Add this file to a test's SOURCES.
// - The system FFmpeg libraries are not instrumented, so the atomics that order their worker
//   threads (buffer reference counts, frame-thread progress) are invisible to ThreadSanitizer and
//   every threaded decode reports races inside libavcodec/libavutil.
// - libdav1d, the AV1 decoder FFmpeg uses, runs worker threads of its own that hand pictures and
//   tiles to each other through atomics alike: under load its memcpy between workers is reported
//   as a race between two dav1d workers, on memory dav1d allocated.
// - OpenCV's codecs on Debian load GDAL, which takes two of its own mutexes in both orders on one
//   thread; that is reported as a potential deadlock inside GDAL.
// So what those libraries do to memory through the C library (memcpy, memset, free: the only
// accesses of theirs ThreadSanitizer sees) is not tracked (called_from_lib), and a report whose
// innermost frame is in them is dropped (race_top). A race in Kadrillo's own code is reported even
// when FFmpeg is further down its stack, calling it or called by it.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n"
           "called_from_lib:libswscale.so\n"
           "called_from_lib:libavformat.so\n"
           "called_from_lib:libdav1d.so\n"
           "race_top:libavcodec.so\n"
           "race_top:libavutil.so\n"
           "race_top:libswscale.so\n"
           "race_top:libavformat.so\n"
           "race_top:libdav1d.so\n"
           "deadlock:libgdal.so\n";
}
