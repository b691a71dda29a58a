// Marking catalogue messages (domain "brivane") for extraction into the
// template po/brivane.pot:
//   _("text")   the message translated where it stands;
//   N_("text")  the text unchanged, for a message that is looked up later
//               (handed on to a helper that translates it).
// bv::message(stream, "text", ...) and dgettext("brivane", "text") are
// extracted as they stand.
#pragma once

#include <libintl.h>

#include "brivane/bvlang.h"

#ifndef _
#define _(text) dgettext(LANG_DOMAIN, text)
#endif
#ifndef N_
#define N_(text) text
#endif
