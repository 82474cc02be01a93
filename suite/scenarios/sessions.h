#pragma once

// The session commands: resuming and cleaning up in an empty home, and
// resuming past a worker perch.
namespace native_kiv::scenarios {

void native_session_resume_empty();
void native_cleanup_session_empty();
void native_session_resume_skip_worker();

}  // namespace native_kiv::scenarios
