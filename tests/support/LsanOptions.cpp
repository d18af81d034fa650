// The leak checker's default options in the unit test programs: the
// suppressions of tests/lsan.supp, also when a program runs outside the
// tests' environment (ctest lists a program's cases by running it). The
// environment's LSAN_OPTIONS, where set, are read after these.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "print_suppressions=0:suppressions=" FC_LSAN_SUPPRESSIONS;
}
