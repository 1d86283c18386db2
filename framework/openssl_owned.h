// OpenSSL objects owned by a std::unique_ptr that frees them with their own
// free function: Owned<X509, X509_free>.
#pragma once

#include <memory>

namespace orv::tf {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

}  // namespace orv::tf
