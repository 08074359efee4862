#pragma once
// The web services' proxies and message records, generated at build time by
// gSOAP from the service descriptions in service/: KLASSoap12Proxy
// (registration), KNASSoap12Proxy (notifications), KSRSSoap12Proxy (reports
// and logs) and KADSSoap12Proxy (advertisements), each a gSOAP context
// (`soap`) with its endpoint member `soap_endpoint`. Records a proxy reads
// (arrays, items, optional members, base64 buffers) belong to its context:
// a caller copies what it keeps before the proxy is destroyed.
//
// Before its first call a client registers the transport
// (KC::WebService::UseHttpTransport) and sets the endpoint from its setting.

#include "soapKADSSoap12Proxy.h"
#include "soapKLASSoap12Proxy.h"
#include "soapKNASSoap12Proxy.h"
#include "soapKSRSSoap12Proxy.h"

namespace KC::WebService {
// The namespace root every service namespace and action starts with.
constexpr const char kNamespaceRoot[] = KC_WS_ROOT;
}  // namespace KC::WebService
