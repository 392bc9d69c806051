// The shared library is made of the module archives; this unit only gives
// CMake a source to attach the target to.
