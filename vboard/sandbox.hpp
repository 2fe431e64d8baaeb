// Keeps a gateway under test from setting the host's clock, whatever its code
// does: a seccomp filter that refuses every clock-setting system call.
#pragma once

// Installs the filter on the calling process (it is inherited across exec).
// Returns false when the kernel refuses the filter.
bool sandbox_forbid_clock_setting();
