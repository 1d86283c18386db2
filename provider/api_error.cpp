#include "provider/api_error.h"

#include "apiclient/client.h"
#include "base/display_text.h"

namespace provider {

orv::Error unwrapAPIError(const orv::Error& err) {
  if (const auto* failure = err.detailAs<apiclient::GenericOpenAPIError>()) {
    if (const auto& model = failure->model) {
      // An answer without a message (an empty body, "{}") still says what went
      // wrong through its status.
      if (!model->Message.empty()) return orv::Error(orv::QuoteServiceText(model->Message));
      if (!failure->error.empty()) return orv::Error(orv::QuoteServiceText(failure->error));
    }
    if (failure->undecodable) return orv::Error(orv::QuoteServiceText(failure->Explained()));
    return orv::Error(orv::QuoteServiceText(err.message()), *failure);  // the status text
  }
  return err;
}

}  // namespace provider
