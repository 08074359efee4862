#pragma once
// The web services' proxies and message records, generated at build time by
// gSOAP from the service descriptions in service/: KLASSoap12Proxy
// (registration) and KNASSoap12Proxy (notifications), each a gSOAP context
// (`soap`) with its endpoint member `soap_endpoint`.
//
// Before its first call a client registers the transport
// (KC::WebService::UseHttpTransport) and sets the endpoint from its setting.

#include "soapKLASSoap12Proxy.h"
#include "soapKNASSoap12Proxy.h"

namespace KC::WebService {
// The namespace root every service namespace and action starts with.
constexpr const char kNamespaceRoot[] = KC_WS_ROOT;
}  // namespace KC::WebService
