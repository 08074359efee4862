#pragma once
// The transport of every web-service proxy: a gSOAP plug-in that carries the
// call over plat::http (libcurl) in place of gSOAP's own sockets.
//
// One call is one HTTP exchange on a new connection: "POST" of the whole
// envelope (never chunked) with the headers "User-Agent: gSOAP/2.7",
// "Content-Type: application/soap+xml; charset=utf-8", "SOAPAction" with
// the action in double quotes, "Connection: close" and the Content-Length;
// then the whole reply is read before gSOAP parses it.
//
// What it holds to:
// - HTTPS certificates and host names are always checked against the
//   system's trusted certificates (tests name their own authority through
//   plat::test::SetHttpTrustedCertificates). A redirect from HTTPS to HTTP
//   is never followed; no credentials are ever sent or asked for.
// - The proxy of the environment (http_proxy, https_proxy, no_proxy).
// - Result codes: a request that cannot be sent or whose status cannot be
//   read (no connection, name not resolved, time-out, certificate or
//   redirect failure) fails with 29 (SOAP_HTTP_ERROR); an endpoint that is
//   not an http or https URL with the layer's number (12005, 12006); a
//   reply cut short with -1 (SOAP_EOF); a status other than 2xx, 400 and 500
//   (or a 400 or 500 without a body) with the status itself. The bodies of
//   2xx, 400 and 500 replies are read as SOAP.
// - Time-outs: the context's connect_timeout, send_timeout and recv_timeout
//   (seconds, or microseconds when negative) on the platform's scaled clock;
//   each one left unset is one hour.
// - The call is interruptible: a Boost interruption of the calling thread
//   ends it with 29, and CallInterrupted() tells so; a caller that honours
//   interruption then calls ThrowIfInterrupted().

struct soap;

namespace KC::WebService {

// Registers the transport on a context (a proxy). Also sets the modes every
// call uses: document/literal output buffered whole, no keep-alive, no
// chunking, no attachments, no strict validation. SOAP_OK or an error.
int UseHttpTransport(struct soap* soap);

// True when the last call on the context ended because its thread was
// interrupted.
bool CallInterrupted(struct soap* soap);
// Throws boost::thread_interrupted when CallInterrupted(soap).
void ThrowIfInterrupted(struct soap* soap);

}  // namespace KC::WebService
