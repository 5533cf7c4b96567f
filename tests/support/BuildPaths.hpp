#pragma once

// Where this build's programs and this checkout are. They are defined in a source the build generates, so the
// test code itself compiles the same in every checkout and build folder (and so shares the compiler cache).
extern const char* const kServerBinary;      // vexaserver
extern const char* const kTestFamilyBinary;  // vexaserver with the test-only command family
extern const char* const kSourceDir;         // the checkout's root
extern const char* const kTestTmpDir;        // the build's folder for test files
