# The peer of the listing benchmark: one login, SELECT, and one UID FETCH 1:* of the sizes and headers.
# Arguments: host port ca-file user folder; the password comes in IMAP_PASSWORD. Prints the seconds taken
# the number of messages read, and the CPU seconds this process spent on it.
import imaplib
import os
import ssl
import sys
import time

host, port, cafile, user, folder = sys.argv[1:6]
start = time.monotonic()
cpu = time.process_time()
context = ssl.create_default_context(cafile=cafile)
imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
imap.login(user, os.environ["IMAP_PASSWORD"])
imap.select('"' + folder + '"')
status, data = imap.uid("FETCH", "1:*", "(UID RFC822.SIZE BODY.PEEK[HEADER])")
count = sum(1 for item in data if isinstance(item, tuple))
imap.logout()
print(f"{time.monotonic() - start:.6f} {count} {time.process_time() - cpu:.6f}")
