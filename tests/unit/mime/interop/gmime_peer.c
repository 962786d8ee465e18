/* GMime as a peer of the MIME tests; built by the test itself when GMime is installed.
 *
 * make EML ATTACHMENT NAME   writes a mail made by GMime: multipart/mixed holding a folded subject,
 *                            multipart/alternative (plain and HTML text) and the file as a Base64
 *                            attachment called NAME (an RFC 2047 encoded name) with a VOSTRELID3 line.
 * read EML OUTDIR            prints what GMime saw, one "key=value" per line, and writes every
 *                            attachment's bytes to OUTDIR/<index>.bin.
 */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static const char* kText = "第一行：你好\nsecond line = with equals\n";

static int make(const char* eml, const char* attachment, const char* name) {
    GMimeMessage* msg = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, "王五", "wang@example.com");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, NULL, "li@example.com");
    g_mime_message_set_subject(msg, "[1/2] 备份 made by GMime with a subject long enough to be folded: 第二部分", "utf-8");
    g_mime_object_set_header(GMIME_OBJECT(msg), "VOSTRELID1", "{GMIME-BATCH}", NULL);

    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GMimeTextPart* plain = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(plain, kText);
    g_mime_part_set_content_encoding(GMIME_PART(plain), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    GMimeTextPart* html = g_mime_text_part_new_with_subtype("html");
    g_mime_text_part_set_text(html, "<p>第一行</p>\n");
    g_mime_part_set_content_encoding(GMIME_PART(html), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(alt, GMIME_OBJECT(plain));
    g_mime_multipart_add(alt, GMIME_OBJECT(html));
    g_mime_multipart_add(mixed, GMIME_OBJECT(alt));

    GMimePart* att = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_filename(att, name);
    /* RFC 2047 words in the name parameters, as many mail programs write them. */
    GMimeParamList* params = g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(GMIME_OBJECT(att)));
    g_mime_param_set_encoding_method(g_mime_param_list_get_parameter(params, "filename"), GMIME_PARAM_ENCODING_METHOD_RFC2047);
    params = g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(att)));
    g_mime_param_set_encoding_method(g_mime_param_list_get_parameter(params, "name"), GMIME_PARAM_ENCODING_METHOD_RFC2047);
    GMimeStream* file = g_mime_stream_fs_open(attachment, O_RDONLY, 0, NULL);
    if (!file)
        return 2;
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(file, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(att, content);
    g_mime_part_set_content_encoding(att, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_header(GMIME_OBJECT(att), "VOSTRELID3", "{GMIME-ATTACH}", NULL);
    g_mime_multipart_add(mixed, GMIME_OBJECT(att));
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));

    GMimeFormatOptions* options = g_mime_format_options_clone(NULL);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GMimeStream* out = g_mime_stream_fs_open(eml, O_WRONLY | O_CREAT | O_TRUNC, 0644, NULL);
    if (!out)
        return 2;
    g_mime_object_write_to_stream(GMIME_OBJECT(msg), options, out);
    g_mime_stream_flush(out);
    g_object_unref(out);
    return 0;
}

static void print_header(GMimeObject* obj, const char* prefix, const char* name) {
    const char* v = g_mime_object_get_header(obj, name);
    if (v)
        printf("%s%s=%s\n", prefix, name, v);
}

static int read_mail(const char* eml, const char* outdir) {
    GMimeStream* file = g_mime_stream_fs_open(eml, O_RDONLY, 0, NULL);
    if (!file)
        return 2;
    GMimeParser* parser = g_mime_parser_new_with_stream(file);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, NULL);
    if (!msg)
        return 3;
    printf("subject=%s\n", g_mime_message_get_subject(msg));
    print_header(GMIME_OBJECT(msg), "", "DIVADOVOVUZ");
    print_header(GMIME_OBJECT(msg), "", "VOSTRELID1");
    print_header(GMIME_OBJECT(msg), "", "VOSTRELID2");
    int index = 0;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
    do {
        GMimeObject* cur = g_mime_part_iter_get_current(it);
        if (!GMIME_IS_PART(cur))
            continue;
        GMimePart* part = GMIME_PART(cur);
        const char* fname = g_mime_part_get_filename(part);
        if (!fname) {
            if (GMIME_IS_TEXT_PART(cur)) {
                char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(cur));
                printf("text=");
                for (const char* p = text; *p; ++p)
                    if (*p != '\r')
                        putchar(*p == '\n' ? '|' : *p);
                printf("\n");
                g_free(text);
                print_header(cur, "text.", "VOSTRELID2");
            }
            continue;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%d.bin", outdir, index);
        GMimeStream* out = g_mime_stream_fs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, NULL);
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out);
        g_mime_stream_flush(out);
        g_object_unref(out);
        printf("attachment.%d.filename=%s\n", index, fname);
        char prefix[64];
        snprintf(prefix, sizeof prefix, "attachment.%d.", index);
        print_header(cur, prefix, "VOSTRELID3");
        print_header(cur, prefix, "VOSTRELAINFO");
        ++index;
    } while (g_mime_part_iter_next(it));
    printf("attachments=%d\n", index);
    return 0;
}

int main(int argc, char** argv) {
    g_mime_init();
    if (argc == 5 && strcmp(argv[1], "make") == 0)
        return make(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "read") == 0)
        return read_mail(argv[2], argv[3]);
    fprintf(stderr, "usage: gmime_peer make EML ATTACHMENT NAME | read EML OUTDIR\n");
    return 1;
}
