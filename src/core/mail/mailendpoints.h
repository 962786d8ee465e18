#pragma once
// The SMTP and IMAP endpoints the mail clients connect to.
#include <string>

namespace vr {

// Where the mail service lives. Gmail by default; settings and environment variables may move it.
struct TMailEndpoints {
    std::string smtpHost = "smtp.gmail.com";
    int smtpPort = 587;
    std::string imapHost = "imap.gmail.com";
    int imapPort = 993;
    std::string mailDomain = "gmail.com";
    std::string extraCaFile; // PEM file with further trusted CAs, empty for none
};

} // namespace vr
