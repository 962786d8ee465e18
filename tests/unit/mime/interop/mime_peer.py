#!/usr/bin/env python3
"""Python's email package as a peer of the MIME tests.

make OUTDIR   writes mails made by Python's email package into OUTDIR, each NAME.eml with its
              attachments beside it as NAME.<index>.bin and the expectations in NAME.json.
read EML DIR  parses a mail and prints what Python saw, one "key=value" per line (subject, private
              header values, the text of the text part, every attachment's file name and private
              values), writing every attachment's bytes to DIR/<index>.bin.
"""
import json
import os
import sys
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser

BODY = "第一行：你好\n\nsecond line = with equals\n" + "x" * 120 + "\n"


def data(n, seed):
    out = bytearray()
    v = seed
    for _ in range(n):
        v = (v * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(v >> 16 & 0xFF)
    return bytes(out)


def save(outdir, name, msg, attachments, expect):
    raw = msg.as_bytes(policy=policy.SMTP)  # CR LF line ends
    with open(os.path.join(outdir, name + ".eml"), "wb") as f:
        f.write(raw)
    for i, (fname, payload) in enumerate(attachments):
        with open(os.path.join(outdir, "%s.%d.bin" % (name, i)), "wb") as f:
            f.write(payload)
    expect["attachments"] = [a[0] for a in attachments]
    with open(os.path.join(outdir, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(expect, f, ensure_ascii=False)


def make(outdir):
    # 1. multipart/mixed with multipart/alternative inside, a long subject that folds, and attachments
    #    whose non-ASCII names use RFC 2231 (Python's own choice) and RFC 2047 (written by hand).
    msg = EmailMessage()
    subject = "[3/7] 备份 of the photo folder with a rather long subject that must be folded: 第三部分"
    msg["Subject"] = subject
    msg["From"] = "张三 <zhang@example.com>"
    msg["To"] = "Li Si <li@example.com>, wang@example.com"
    msg["VOSTRELID1"] = "{11111111-2222-3333-4444-555555555555}"
    msg.set_content(BODY)
    msg.add_alternative("<p>第一行</p>", subtype="html")
    msg.make_mixed()
    attachments = [("照片 一.jpg", data(1000, 1)), ("attach.7z.001", data(55, 2)), ("报告.pdf", data(54, 3)),
                   ("empty.bin", b"")]
    for i, (fname, payload) in enumerate(attachments):
        if i == 2:
            msg.add_attachment(payload, maintype="application", subtype="pdf")
            part = msg.get_payload()[-1]
            del part["Content-Disposition"]
            part["Content-Disposition"] = 'attachment; filename="=?utf-8?b?5oql5ZGKLnBkZg==?="'
        else:
            msg.add_attachment(payload, maintype="application", subtype="octet-stream", filename=fname)
        if i == 0:
            msg.get_payload()[-1]["VOSTRELID3"] = "{PY-ATTACH-0}"
    save(outdir, "python_mixed", msg, attachments, {"subject": subject, "text": BODY})

    # 2. a single-part mail in quoted-printable with an ISO-8859-1 charset.
    msg = EmailMessage()
    msg["Subject"] = "Café"
    msg["From"] = "a@example.com"
    msg.set_content("Grüße aus Köln\n", charset="iso-8859-1", cte="quoted-printable")
    save(outdir, "python_latin1", msg, [], {"subject": "Café", "text": "Grüße aus Köln\n"})


def read(path, outdir):
    with open(path, "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)
    print("subject=%s" % msg["Subject"])
    for name in ("DIVADOVOVUZ", "VOSTRELID1", "VOSTRELID2"):
        if msg[name] is not None:
            print("%s=%s" % (name, msg[name]))
    print("defects=%d" % sum(len(p.defects) for p in msg.walk()))
    index = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_filename() is None:
            print("text=%s" % part.get_content().replace("\r\n", "\n").replace("\n", "|"))
            if part["VOSTRELID2"] is not None:
                print("text.VOSTRELID2=%s" % part["VOSTRELID2"])
            continue
        with open(os.path.join(outdir, "%d.bin" % index), "wb") as f:
            f.write(part.get_payload(decode=True))
        print("attachment.%d.filename=%s" % (index, part.get_filename()))
        for name in ("VOSTRELID3", "VOSTRELAINFO"):
            if part[name] is not None:
                print("attachment.%d.%s=%s" % (index, name, part[name]))
        index += 1
    print("attachments=%d" % index)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
