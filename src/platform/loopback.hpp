#pragma once
// The one host to which plain, unencrypted traffic may go: this machine.
// Outbound calls speak http and the mail sender plain SMTP only to it.
#include <string_view>

namespace platform {

// True for "localhost" (either case), an IPv4 address of 127.0.0.0/8 and
// ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace platform
