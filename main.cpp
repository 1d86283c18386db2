// terraform-provider-orv: started by the host, which drives it over the
// provider plugin protocol.
#include "framework/serve.h"
#include "provider/provider.h"

int main() { return orv::tf::Serve(provider::Provider); }
