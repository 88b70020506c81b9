#pragma once
// A free port of the loopback, for a server or a peer a test starts.

namespace testsupport {

// A port of the loopback that nothing listens on now: bound to port 0, read
// and let go.
int FreePort();

}  // namespace testsupport
