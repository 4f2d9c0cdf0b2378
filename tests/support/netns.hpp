#pragma once
// Moves the calling process into a private network namespace with loopback up.
// Call it first in main(), before any thread starts. Aborts the run when it cannot.
namespace testsupport {

void enter_private_network();

}  // namespace testsupport
