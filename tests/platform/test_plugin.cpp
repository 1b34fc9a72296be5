// A library for the dynamic-library tests: one export under its plain C name.
extern "C" int OvxTestPluginAnswer() { return 42; }
