#pragma once
// What every web-service client shares: the fault text as it is logged, and
// the retry rule of the operations that retry.
//
// The clients own their proxy, set it up with the transport and their
// endpoint, call one proxy operation per method and log through their own
// KC::Logging::Logger. None of them throws a failure: each comes back as
// false with the code in an out parameter. The one exception is the
// thread's interruption (its owner's shutdown): it ends a call, and the
// wait between attempts, with boost::thread_interrupted.

#include <functional>
#include <string>

struct soap;

namespace KC::WebService {

// Attempts of an operation that retries, and the wait after each one that
// could not be sent (scaled milliseconds).
constexpr int kMaxAttempts = 5;
constexpr int kRetryWaitMs = 2000;

// The fault text of the last call on the proxy, as the clients log it: the
// proxy's three lines printed into a zeroed 4096-byte buffer (at most 4095
// bytes), read as UTF-8.
std::wstring ClientFaultText(struct soap* proxy);

// "<prefix>%1% \r\n%2%" with the code and the fault text.
std::wstring ErrorEntry(const std::wstring& prefix, int code, const std::wstring& faultText);

// Runs one attempt of an operation on `proxy`: the proxy's code mapped to
// the clients' codes (ResultCode), and the thread's interruption rethrown.
int Attempt(struct soap* proxy, const std::function<int()>& call);

// The retry rule: at most kMaxAttempts attempts. 0 ends with true. 29 (the
// request could not be sent) calls `onError` and waits kRetryWaitMs before
// the next attempt, also after the last one, which then ends with false.
// Any other code calls `onError` and ends with false at once. `error` gets
// the last code. The wait is interruptible (boost::thread_interrupted).
bool WithRetries(struct soap* proxy, const std::function<int()>& call,
                 const std::function<void(int code)>& onError, int& error);

}  // namespace KC::WebService
