// The record of the last archive this installation has applied in full, by its digest, so that
// the same archive again changes nothing.
#ifndef PARVEK_UPDATER_APPLIEDRECORD_H
#define PARVEK_UPDATER_APPLIEDRECORD_H

#include <string>

// The record, in the installation's state directory beside the seq record: an update directory
// holds nothing that decides whether an archive is applied.
extern const char kAppliedPath[]; // ".qor-update/applied"

// Records digest in kAppliedPath as the archive this installation has applied in full (written
// aside, flushed, renamed in place, directory flushed). Gives 0, or 7 (logged).
int write_applied_digest(const std::string &digest);

// The digest recorded by write_applied_digest, or empty.
std::string read_applied_digest();

#endif
