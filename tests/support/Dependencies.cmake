# What the tests stand on (GoogleTest, umockdev), found for every test of the tree: included by
# the top-level CMakeLists.txt, in its scope, so that the module folders' tests see it.
# The benchmarks share the PipeWire fixtures: the switch to name is the one that brought us here.
if(KX_TESTS)
  set(kx_support_switch KX_TESTS)
else()
  set(kx_support_switch KX_BENCHMARKS)
endif()
find_package(GTest QUIET)
kx_require(GTest_FOUND GoogleTest "libgtest-dev libgmock-dev" ${kx_support_switch})
if(NOT TARGET GTest::gmock)
  kx_require(FALSE "GoogleMock" libgmock-dev ${kx_support_switch})
endif()
include(GoogleTest)
# umockdev's library for the mocked sysfs and udev; its umockdev-wrapper starts those tests.
pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
kx_require(UMOCKDEV_FOUND umockdev "libumockdev-dev umockdev" ${kx_support_switch})
