#pragma once

// The desktop's credential store: the Secret Service (gnome-keyring, KWallet, ...) on the session
// bus, through libsecret.

#include <chrono>
#include <memory>

#include "core/result.h"
#include "core/secrets.h"

namespace ruskel::platform {

// How long the Secret Service may take to answer one call; past this the call is cancelled and
// fails with Errc::timed_out. A password prompt that a call raises (a locked keyring) is not
// counted: the call waits for the person's answer, and a dismissed prompt leaves it locked.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{5000};

// The item asked for is in a keyring that stays locked (nobody unlocked it, or its prompt was
// dismissed). A service that does not answer fails with Errc::timed_out instead.
std::error_code keyring_locked_error();

// Connects to the Secret Service. Fails when there is no session bus, no service answering, or no
// answer within `timeout`. Items are kept with their data as raw bytes (content type
// "application/octet-stream") under the attributes "service" and "account".
Result<std::shared_ptr<secrets::Keychain>> open_secret_service(
    std::chrono::milliseconds timeout = kSecretServiceTimeout);

}  // namespace ruskel::platform
