-- The shipped, empty store. The program never creates tables; the build turns this file into
-- db/vostrel.db. Ids are row ids, date-times are REAL day numbers (declared DATETIME), text is UTF-8.
PRAGMA journal_mode = WAL;

CREATE TABLE mailbatch (
    id          INTEGER PRIMARY KEY,
    batchguid   TEXT,
    rbatchid    INTEGER,
    rbatchguid  TEXT,
    batchtype   INTEGER,
    packtype    INTEGER,
    ziptype     INTEGER,
    sendfrom    TEXT,
    sendto      TEXT,
    subject     TEXT,
    body        TEXT,
    prelen      INTEGER,
    mactid      INTEGER,
    maccount    TEXT,
    mactuser    TEXT,
    mactpwd     TEXT,
    servertype  INTEGER,
    dirnames    TEXT,
    filenames   TEXT,
    dircount    INTEGER,
    filecount   INTEGER,
    mailcount   INTEGER,
    srcsize     BIGINT,
    attachsize  BIGINT,
    volsize     INTEGER,
    batchtime   DATETIME,
    donetime    DATETIME,
    createtime  DATETIME,
    encrypted   INTEGER,
    paritycount INTEGER
);

CREATE TABLE mailmess (
    id               INTEGER PRIMARY KEY,
    folderid         INTEGER,
    folderidpre      INTEGER,
    batchid          INTEGER,
    batchguid        TEXT,
    batchtype        INTEGER,
    mailguid         TEXT,
    mailseq          INTEGER,
    sendfrom         TEXT,
    tolist           TEXT,
    sendto           TEXT,
    subject          TEXT,
    body             TEXT,
    prelen           INTEGER,
    rbatchid         INTEGER,
    rbatchguid       TEXT,
    messsize         INTEGER,
    messdate         DATETIME,
    msgid            TEXT,
    foldernameutf8   TEXT,
    foldernameselect TEXT,
    uidvalidity      BIGINT,
    uid              BIGINT,
    uidl             TEXT,
    filenames        TEXT,
    attachcount      INTEGER,
    attachsize       INTEGER,
    messfilename     TEXT,
    messfilesize     INTEGER,
    donetime         DATETIME,
    createtime       DATETIME,
    parityhead       TEXT
);

CREATE TABLE mailattach (
    id          INTEGER PRIMARY KEY,
    attachguid  TEXT,
    mailid      INTEGER,
    mailguid    TEXT,
    batchid     INTEGER,
    batchguid   TEXT,
    ziptype     INTEGER,
    attachseq   INTEGER,
    filename    TEXT,
    filenamenp  TEXT,
    filesize    INTEGER,
    fileage     INTEGER,
    filetime    DATETIME,
    createtime  DATETIME
);

CREATE TABLE foldercache (
    id                INTEGER PRIMARY KEY,
    folderguid        TEXT,
    foldertype        INTEGER,
    foldernameutf8    TEXT,
    folderseq         INTEGER,
    userseq           INTEGER,
    servertype        INTEGER,
    mactid            INTEGER,
    maccount          TEXT,
    foldernameimap    TEXT,
    foldernameselect  TEXT,
    uidvalidity       BIGINT,
    updatetime        DATETIME,
    createtime        DATETIME
);

CREATE TABLE listcache (
    id          INTEGER PRIMARY KEY,
    folderid    INTEGER,
    folderguid  TEXT,
    uid         BIGINT,
    msgid       TEXT,
    headers     TEXT,
    messsize    INTEGER,
    messdate    DATETIME,
    sendfrom    TEXT,
    sendto      TEXT,
    subject     TEXT,
    messtype    INTEGER,
    batchguid   TEXT,
    batchid     INTEGER,
    packtype    INTEGER,
    ziptype     INTEGER,
    mailcount   INTEGER,
    mailseq     INTEGER,
    prelen      INTEGER,
    bssize      BIGINT,
    basize      BIGINT,
    masize      INTEGER,
    mailguid    TEXT,
    uidl        TEXT,
    createtime  DATETIME
);

CREATE TABLE vrconfig (
    cfgid       INTEGER,
    cfgint      INTEGER,
    cfgstr      TEXT,
    createtime  DATETIME,
    updatetime  DATETIME
);

-- The mails a send or fetch queue is working on right now, one row per mail; the owner names the
-- queue's run ("send:<process id>:<n>"). Stores made before it get it when they are opened.
CREATE TABLE mailclaim (
    mailid      INTEGER PRIMARY KEY,
    owner       TEXT NOT NULL,
    claimedat   DATETIME
);

-- Lookups that run per message or per batch.
CREATE INDEX mailmess_folderid ON mailmess (folderid);
CREATE INDEX mailmess_batchid ON mailmess (batchid);
CREATE INDEX mailmess_mailguid ON mailmess (mailguid, batchid);
CREATE INDEX mailmess_donetime ON mailmess (donetime);
CREATE INDEX mailattach_mailid ON mailattach (mailid);
CREATE INDEX listcache_folder_uid ON listcache (folderid, uid);
CREATE INDEX listcache_batchguid ON listcache (batchguid);
CREATE INDEX foldercache_account ON foldercache (maccount, servertype, uidvalidity);
CREATE INDEX mailbatch_rbatchid ON mailbatch (rbatchid);
CREATE INDEX vrconfig_cfgid ON vrconfig (cfgid);
