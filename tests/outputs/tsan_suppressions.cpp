// ThreadSanitizer suppressions built into the outputs tests.
//
// OpenCV's image codecs on Debian load GDAL, which takes two of its own mutexes in both orders on
// one thread while reading a file; ThreadSanitizer reports that as a potential deadlock inside
// GDAL. Only that report, and only inside GDAL, is suppressed.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}
