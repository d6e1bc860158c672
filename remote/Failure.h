// What the doctor is told when a remote call fails: the text of an alert or dialog, which is never
// empty whatever the service answered (nothing, a status of the wrong type, no message).
#pragma once

#include <string>
#include <string_view>

#include "remote/Remote.h"

namespace remote {

// The host name a call of the endpoint goes to, as the settings give it ("" when they cannot be read).
std::string ServiceHost(const TEndpoint& endpoint);

// The alert text of a failed step, by the answer's outcome: the connection-problem text for an
// answer that is not valid (naming the host when nothing came back), the whole answer when the
// status field is missing, else the answer's "message"; a missing or empty message is replaced by a
// sentence naming the status the service sent.
std::string FailureText(const TEndpoint& endpoint, const TAnswer& answer, std::string_view title);

// The service as the doctor knows it: "CRV Server", "Talvox Server", "Provider ID".
std::string ServiceName(const TEndpoint& endpoint);

// "ไม่ได้รับคำตอบจาก <host>": nothing came back (refused, timed out, certificate not trusted...).
std::string NoAnswerText(const TEndpoint& endpoint);

// Why a call was not sent at all: the module's settings cannot be used.
std::string NotSentForSettingsText(const TEndpoint& endpoint);

}  // namespace remote
