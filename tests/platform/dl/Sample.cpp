// A stand-in library for the loader's tests: one exported function, one
// hidden one.

#define KC_EXPORT extern "C" __attribute__((visibility("default")))

KC_EXPORT int SampleAdd(int a, int b) {
  return a + b;
}

extern "C" int SampleHidden() {
  return 7;
}
