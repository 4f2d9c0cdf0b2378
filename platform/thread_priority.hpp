#pragma once
// Priority for the threads of a voice-like stream, as a softphone's audio threads have it, so
// that a busy computer delays them as little as it would delay a call: on Windows the calling
// thread gets THREAD_PRIORITY_TIME_CRITICAL (allowed to every user, within the normal
// priority class); on POSIX systems its nice value is lowered by 10 where the process may do
// that (root), and left as it is otherwise.
namespace platform {

// True when the priority was raised.
bool raise_thread_priority_for_media();

}  // namespace platform
