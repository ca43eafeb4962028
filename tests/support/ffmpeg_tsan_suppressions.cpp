// ThreadSanitizer suppressions for test programs that decode with FFmpeg's own threads.
// The system FFmpeg libraries are not built with ThreadSanitizer, so the atomics that order their
// worker threads (buffer reference counts, frame-thread progress) are invisible to it and every
// threaded decode reports races inside libavcodec/libavutil. Add this file to a test's SOURCES;
// races in Kadrillo's own code are still reported unless an FFmpeg frame is on the stack.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:libswscale.so\n"
           "race:libavformat.so\n";
}
