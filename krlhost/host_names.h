// krlhost's code lives in its own namespace and stands on the protocol host and its base
// (namespace krl): it speaks their words as its own, Status, Host and Catalog as the libraries
// name them.
#pragma once

namespace krl {}

namespace krlhost {

using namespace krl;

} // namespace krlhost
