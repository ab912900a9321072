// Once the stack has unwound to a catch block, the place of the throw is lost; so we
// note it on the way in, by standing in front of the C++ runtime's throw routine.
// Only threads that asked for it (the launcher's main thread) pay for the trace.
#include <cxxabi.h>
#include <dlfcn.h>

#include <typeinfo>

namespace vesk::launcher::platform {
void capture_throw_site();
}

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  vesk::launcher::platform::capture_throw_site();
  real(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
