#include "provider/service_call.h"

namespace provider {

const apiclient::RequestContext& EmptyContext() {
  static const apiclient::RequestContext empty{};
  return empty;
}

}  // namespace provider
