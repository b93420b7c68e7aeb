// Built into every program that links app_shell (see CMakeLists.txt).
//
// JavaScriptCore is built without RTTI and releases some std::shared_ptr
// control blocks through the program's copy of the out-of-line release.  In
// sanitizer builds that copy checks the control block's vptr, cannot read
// the library's, and stops the program on a false fault.  This file is
// compiled without the vptr check and instantiates the release itself; being
// one of the program's own objects it comes before the libraries on the link
// line, so its copy is the one every caller uses.  AddressSanitizer still
// sees any real use after free.

#include <memory>

template void std::_Sp_counted_base<__gnu_cxx::_S_atomic>::_M_release_last_use_cold();
