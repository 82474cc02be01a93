#pragma once

// Commands that act for the caller, run with no identity to be found: they
// must fail resolution, and some must get past the argument parser first.
namespace native_kiv::scenarios {

void native_deliver_without_from_arg_resolution_error();
void native_reply_without_my_id_resolution_error();
void native_send_without_from_resolution_error();
void native_reboot_without_id_resolution_error();
void native_live_commune_without_self_id_resolution_error();
void native_live_commune_with_explicit_id();
void native_live_psyche_download_without_self_id_resolution_error();
void native_live_signoff_with_true_as_first_arg();

}  // namespace native_kiv::scenarios
