#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::auth {

// One "[AUDIT] event=<name> key=value ..." line on the process log. Every name, key and value
// is made safe with auditValue, so a client cannot forge or split lines.
void auditEvent(std::string_view event, std::initializer_list<std::string_view> keyValues);

// A value fit for one audit field: control characters become blanks, surrounding white space
// goes, empty becomes "-", more than 256 bytes are cut ("..." appended), and a value holding a
// blank, a double quote or "=" is written quoted with backslash escapes.
std::string auditValue(std::string_view text);

// Names a session in the log without revealing its token: the first 8 bytes of the token's
// SHA-256 digest in hex; empty for an empty token.
std::string sessionAuditID(std::string_view token);

}  // namespace qv::auth
