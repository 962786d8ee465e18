// Compose, and parse plus extract, of a mail with one 5 MiB attachment: ours against GMime doing the
// same work in the same run. Prints "<name> ratio=<our MB/s / GMime's MB/s>" per comparison, then the
// figures, then the peak memory of parsing (measured in a fresh process) against the mail's size.
#include <gmime/gmime.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "mail/mailparts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 5 << 20 is 5242880 bytes. It is a multiple of 8, so RandomBytes fills the payload to its end,
// and it fits the 32-bit size fields set in MakeMail.
constexpr std::size_t kAttachSize = 5u << 20;
// An odd count gives Median a true middle value: index 7 of 15 sorted times.
constexpr int kRounds = 15;

const vr::TLines kBody = {"批量文件备份", "这是第一封邮件。", "", "Plain text line for the benchmark."};

// The fixed seed gives the same payload in every run, so figures from different runs compare. The
// loop writes whole 8-byte words; for a length of 20 it would fill 16 bytes and leave the last 4
// zero.
std::string RandomBytes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// Opening at the end makes tellg return the file size. If the open fails, tellg gives -1, which is
// clamped to 0, and the caller gets an empty string instead of a huge allocation.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The key must include its colon, as in "VmRSS:", because the number is parsed right after it.
// atol skips the blanks before the number and stops at the unit behind it. A missing key gives -1.
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// ---- ours -------------------------------------------------------------------------------------

vr::TProgramMail MakeMail(const std::string& attachPath) {
    // The mail refers to the attachment by path, so the file must be written before the mail is
    // composed.
    vr::TProgramMail mail;
    mail.Sender = "sender@example.com";
    mail.Recipients = {"receiver@example.com"};
    mail.Subject = "[1/1] benchmark";
    mail.BodyLines = kBody;
    mail.BatchGuid = "{11111111-2222-3333-4444-555555555555}";
    mail.MailGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    mail.Info = {1, 1, 1, 1, 1, 6, static_cast<std::int32_t>(kAttachSize), 1000, 1000};
    mail.Attachments.push_back(
        {attachPath, "{ATT}", vr::TAttachInfo{1, static_cast<std::int32_t>(kAttachSize), 0}});
    return mail;
}

// The mail as the send queue composes it: one text, CR LF after every line, as GMime's side gives it.
std::size_t OurCompose(const vr::TProgramMail& mail, std::string* keep) {
    std::string text = vr::ComposeProgramMail(mail);
    // The size is taken before the move below, which leaves the string's content unspecified.
    std::size_t n = text.size();
    if (keep)
        *keep = std::move(text);
    return n;
}

// Loads the file on each call, so reading from disk is part of the time, as it is in GmimeParse.
// Only the direct children of the root are visited, which suits a flat mail of one body and one
// attachment. Parts that ExtractFilePart turns down add nothing to the total; with several file
// parts, `keep` would end up with the last one.
std::size_t OurParse(const std::string& eml, std::string* keep) {
    vr::TMimeMessage message;
    vr::LoadLinesFromFile(eml, message.Lines);
    message.Parse();
    std::size_t total = 0;
    for (auto& part : message.Root.SubParts) {
        std::string bytes, name;
        if (vr::ExtractFilePart(*part, bytes, name)) {
            total += bytes.size();
            if (keep)
                *keep = std::move(bytes);
        }
    }
    return total;
}

// ---- GMime ------------------------------------------------------------------------------------

std::size_t GmimeCompose(const std::string& attachPath, std::string* keep) {
    // Each object created here carries one reference of ours. The containers take their own when
    // something is added to them, so the block of unrefs at the end gives up ours, and releasing
    // the message frees the whole tree.
    GMimeMessage* msg = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, nullptr, "sender@example.com");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, nullptr, "receiver@example.com");
    g_mime_message_set_subject(msg, "[1/1] benchmark", "utf-8");
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    std::string body;
    for (const auto& l : kBody)
        body += l + "\n";
    g_mime_text_part_set_text(text, body.c_str());
    g_mime_part_set_content_encoding(GMIME_PART(text), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    g_mime_multipart_add(mixed, GMIME_OBJECT(text));
    GMimePart* att = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_filename(att, "attach.7z.001");
    // Our layout carries the attachment's SHA-256 in a header line; the peer writes the same line, with
    // the same hash routine, so that both compose the same mail.
    g_mime_object_set_header(GMIME_OBJECT(att), vr::HeaderAttachSha256,
                             vr::Sha256Hex(ReadAll(attachPath)).c_str(), nullptr);
    // The wrapper gets the open file, not its bytes. DEFAULT says that the stream holds raw data;
    // the base64 set on the part below is applied when the message is written, so reading and
    // encoding happen inside g_mime_object_write_to_stream.
    GMimeStream* file = g_mime_stream_fs_open(attachPath.c_str(), O_RDONLY, 0, nullptr);
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(file, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(att, content);
    g_mime_part_set_content_encoding(att, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(att));
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
    // Cloning null copies the default options, so the DOS newline setting stays local to this
    // call. It gives CR LF line ends like our own composer.
    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(msg), options, out);
    // The array belongs to the memory stream: its length and bytes must be taken before `out` is
    // released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::size_t n = bytes->len;
    if (keep)
        keep->assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
    g_mime_format_options_free(options);
    g_object_unref(content);
    g_object_unref(file);
    g_object_unref(att);
    g_object_unref(text);
    g_object_unref(mixed);
    g_object_unref(msg);
    return n;
}

std::size_t GmimeParse(const std::string& eml, std::string* keep) {
    GMimeStream* file = g_mime_stream_fs_open(eml.c_str(), O_RDONLY, 0, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(file);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    std::size_t total = 0;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
    do {
        GMimeObject* cur = g_mime_part_iter_get_current(it);
        // Passes over the text body and the multipart container, leaving non-text parts with a
        // file name, which here is the attachment.
        if (GMIME_IS_PART(cur) && !GMIME_IS_TEXT_PART(cur) && g_mime_part_get_filename(GMIME_PART(cur))) {
            GMimeStream* out = g_mime_stream_mem_new();
            // Writing the wrapper to a stream undoes the transfer encoding, so `out` receives the
            // decoded bytes, the counterpart of ExtractFilePart on our side.
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(cur)), out);
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
            total += bytes->len;
            if (keep)
                keep->assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
            g_object_unref(out);
        }
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    g_object_unref(msg);
    g_object_unref(parser);
    g_object_unref(file);
    return total;
}

// Both clocks of one run: wall time, and the processor time of this thread (page faults included),
// which a machine shared with other work does not inflate the way it inflates wall time.
struct TTimes {
    double wall = 0, cpu = 0; // seconds
};

// Counts the calling thread alone: work that either side handed to another thread would show in
// the wall time but not here.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The processor clock is read inside the wall clock's interval, so the cost of reading it does not
// enter the processor time.
TTimes TimeOf(const std::function<void()>& f) {
    const auto w0 = Clock::now();
    const double c0 = ThreadCpuSeconds();
    f();
    const double c1 = ThreadCpuSeconds();
    const auto w1 = Clock::now();
    return {std::chrono::duration<double>(w1 - w0).count(), c1 - c0};
}

// Takes a copy, so sorting leaves the caller's list in its order. The list must not be empty; an
// even count would give the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of `kRounds` runs, the two sides interleaved so that both see the same machine state.
void Measure(const std::function<void()>& ours, const std::function<void()>& peer, TTimes& oursMedian,
             TTimes& peerMedian) {
    std::vector<double> ow, oc, pw, pc;
    for (int i = 0; i < kRounds; ++i) {
        const TTimes a = TimeOf(ours);
        const TTimes b = TimeOf(peer);
        ow.push_back(a.wall);
        oc.push_back(a.cpu);
        pw.push_back(b.wall);
        pc.push_back(b.cpu);
    }
    // Wall and processor medians are picked separately, so the two numbers of one side may come
    // from different rounds.
    oursMedian = {Median(ow), Median(oc)};
    peerMedian = {Median(pw), Median(pc)};
}

// The ratio is taken on processor time; the wall-time ratio follows on its own line.
void Report(const char* name, double megabytes, const TTimes& ours, const TTimes& peer) {
    // Both sides are credited with the same megabytes, so the quotient of the speeds reduces to
    // the peer's time over ours: 10 ms against GMime's 15 ms prints 1.50.
    std::printf("%s ratio=%.2f\n", name, peer.cpu / ours.cpu);
    std::printf("%s-wall ratio=%.2f\n", name, peer.wall / ours.wall);
    std::printf(
        "  cpu: ours %.1f MB/s (%.2f ms), GMime %.1f MB/s (%.2f ms); wall: ours %.2f ms, GMime %.2f ms; "
        "%.2f MB of mail\n",
        megabytes / ours.cpu, ours.cpu * 1e3, megabytes / peer.cpu, peer.cpu * 1e3, ours.wall * 1e3,
        peer.wall * 1e3, megabytes);
}

// Runs in a fresh process: the growth of the resident set while parsing and extracting `eml`.
int ParsePeak(const std::string& eml) {
    // VmHWM is the highest resident size since the process started and does not fall when memory
    // is freed. An earlier, larger use of memory would hide the parser's peak, hence the fresh
    // process.
    long before = StatusKb("VmRSS:");
    // `keep` stays alive until the peak is read, so the extracted attachment counts as part of the
    // memory needed.
    std::string keep;
    OurParse(eml, &keep);
    long peak = StatusKb("VmHWM:");
    std::printf("%ld\n", peak - before);
    return 0;
}

// Starts this same executable again with --parse-peak and sends its standard output to a file
// beside the mail. The result is the growth in kB, or -1 if the process could not be started.
long SpawnParsePeak(const std::string& eml) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string outFile = eml + ".peak";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string flag = "--parse-peak";
    // posix_spawn wants writable char pointers, so the arguments point into local strings that
    // outlive the call. The list must end with a null pointer.
    char* argv[] = {self.data(), flag.data(), const_cast<char*>(eml.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The child must have exited before its output file is read, otherwise the number might not be
    // there yet.
    waitpid(pid, &status, 0);
    return std::atol(ReadAll(outFile).c_str());
}

} // namespace

int main(int argc, char** argv) {
    // Handled before g_mime_init and before the payload is made, so that neither adds to the
    // memory of the measuring process.
    if (argc == 3 && std::string(argv[1]) == "--parse-peak")
        return ParsePeak(argv[2]);
    g_mime_init();
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("vostrel-bench-mime-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string attachPath = (dir / "attach.7z.001").string();
    const std::string payload = RandomBytes(kAttachSize);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before anything reads it.
    std::ofstream(attachPath, std::ios::binary)
        .write(payload.data(), static_cast<std::streamsize>(payload.size()));
    const vr::TProgramMail mail = MakeMail(attachPath);

    // For profiling one side alone: bench_mime --repeat <ours-compose|gmime-compose|ours-parse|gmime-parse>.
    if (argc == 3 && std::string(argv[1]) == "--repeat") {
        std::string what = argv[2];
        std::string eml = (dir / "mail.eml").string();
        std::string text;
        // Both parse modes need a mail on disk. It is composed by our side whichever mode is
        // chosen, so a profile also contains this one extra compose next to the 50 repeats.
        OurCompose(mail, &text);
        std::ofstream(eml, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        for (int i = 0; i < 50; ++i) {
            // A name that matches none of the first three runs the GMime parser.
            if (what == "ours-compose")
                OurCompose(mail, nullptr);
            else if (what == "gmime-compose")
                GmimeCompose(attachPath, nullptr);
            else if (what == "ours-parse")
                OurParse(eml, nullptr);
            else
                GmimeParse(eml, nullptr);
        }
        fs::remove_all(dir);
        return 0;
    }

    // Both sides must produce what they claim before they are timed.
    std::string ourMail, gmimeMail;
    OurCompose(mail, &ourMail);
    GmimeCompose(attachPath, &gmimeMail);
    const std::string eml = (dir / "mail.eml").string();
    // Both parsers read this one file, so they are timed on identical input.
    std::ofstream(eml, std::ios::binary).write(ourMail.data(), static_cast<std::streamsize>(ourMail.size()));
    std::string ourBytes, gmimeBytes;
    OurParse(eml, &ourBytes);
    GmimeParse(eml, &gmimeBytes);
    // Compares every byte, not just the sizes. A mismatch ends the program with status 1 before
    // any ratio is printed.
    if (ourBytes != payload || gmimeBytes != payload) {
        std::fprintf(stderr, "attachment bytes differ after parsing (ours %zu, GMime %zu)\n", ourBytes.size(),
                     gmimeBytes.size());
        return 1;
    }

    TTimes ours, peer;
    // Null for `keep` leaves the extra copy of the result out of the timing on both sides.
    Measure([&] { OurCompose(mail, nullptr); }, [&] { GmimeCompose(attachPath, nullptr); }, ours, peer);
    Report("compose", static_cast<double>(ourMail.size()) / 1e6, ours, peer);
    Measure([&] { OurParse(eml, nullptr); }, [&] { GmimeParse(eml, nullptr); }, ours, peer);
    Report("parse", static_cast<double>(ourMail.size()) / 1e6, ours, peer);

    // Has to come before the folder is removed: the child reads the mail there and its output file
    // is created next to it.
    long peakKb = SpawnParsePeak(eml);
    // Mebibytes here, unlike the 1e6 used for the speeds, to match the peak, which goes from kB to
    // MiB by dividing by 1024. A peak of 14336 kB is 14.0 MiB, and for a 7.0 MiB mail that prints
    // as 2.00 times.
    double mailMb = static_cast<double>(ourMail.size()) / (1 << 20);
    std::printf("parse peak memory: %.1f MiB for a %.1f MiB mail (%.2f times the mail, goal at most 3)\n",
                static_cast<double>(peakKb) / 1024, mailMb, static_cast<double>(peakKb) / 1024 / mailMb);
    fs::remove_all(dir);
    return 0;
}
