// text: the header and text encodings from the command line, for trying mail texts by hand.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "app/vrapp.h"
#include "cli_commands.h"
#include "mail/charsets.h"
#include "mail/headertext.h"
#include "mail/maildate.h"

namespace vr::cli {

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vostrel-cli text <what> <text>   (text \"-\" reads standard input)\n"
                         "  encode-header TEXT         header-safe form (Q encoded words when needed)\n"
                         "  encode-address ENTRY       \"encoded name\" <address>\n"
                         "  encode-word TEXT           one =?utf-8?B?...?= word\n"
                         "  decode-header TEXT [SET]   decoded text, UTF-8 or the named charset\n"
                         "  decode-folder NAME         IMAP folder name as UTF-8\n"
                         "  parse-date TEXT            local time and the Date header form of it\n"
                         "  convert FROM TO TEXT       text converted between two charsets\n");
    return 2;
}

std::string Argument(const std::string& a) {
    if (a != "-")
        return a;
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r'))
        all.pop_back();
    return all;
}

void Print(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int RunText(TVRAPP&, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return Usage();
    const std::string& what = args[0];
    if (what == "convert") {
        if (args.size() < 4)
            return Usage();
        const std::string out =
            ConvertCharset(Argument(args[3]), CharsetFromName(args[1]), CharsetFromName(args[2]));
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    const std::string text = Argument(args[1]);
    if (what == "encode-header") {
        Print(EncodeHeaderText(text));
    } else if (what == "encode-address") {
        Print(EncodeAddress(text));
    } else if (what == "encode-word") {
        Print(EncodeUtf8Word(text));
    } else if (what == "decode-header") {
        Print(DecodeHeaderText(text, args.size() > 2 ? CharsetFromName(args[2]) : CharsetId::UTF8));
    } else if (what == "decode-folder") {
        Print(DecodeFolderName(text));
    } else if (what == "parse-date") {
        const TDateTime t = ParseMailDate(text);
        Print(FormatStamp("yyyy-mm-dd hh:nn:ss", t));
        Print(FormatMailDate(t));
    } else {
        return Usage();
    }
    return 0;
}

} // namespace vr::cli
