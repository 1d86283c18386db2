#include "provider/api_error.h"

#include <any>

#include "apiclient/client.h"

namespace provider {

orv::Error unwrapAPIError(const orv::Error& err) {
  if (const auto* failure = err.detailAs<apiclient::GenericOpenAPIError>()) {
    if (const auto* model = std::any_cast<apiclient::Error>(&failure->model)) return orv::Error(model->Message);
  }
  return err;
}

}  // namespace provider
