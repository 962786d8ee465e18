#pragma once
// The mail endpoints kept in the settings table (numbers 1010 to 1015, 1018 and 1019).
#include "mail/mailendpoints.h"

namespace vr {

class TDbConnection;
class TStoreContext;

// The built-in defaults with every stored endpoint setting laid over them (a port only when positive).
TMailEndpoints LoadMailEndpoints(TDbConnection& db);
// Stores all eight settings as one change; false (nothing changed) when the store refused.
bool SaveMailEndpoints(TDbConnection& db, const TMailEndpoints& endpoints);
// The connections a queue uses at once: `requested` when above 0, else setting `setting`, else
// `fallback`; always 1 to MaxQueueConnections, and for the fetch queue (setting 1060) within the
// provider's documented IMAP connections (FetchConnectionCap).
int QueueConnections(const TStoreContext& app, int requested, int setting, int fallback);

} // namespace vr
