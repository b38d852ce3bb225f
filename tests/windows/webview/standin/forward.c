/* Forwarding mode, not built yet: the stand-in runs scripted or as a passive runtime. */
#include "forward.h"

int fwd_enabled(void) { return 0; }
int fwd_start(void) { return 0; }
void fwd_add_script(const wchar_t *script) { (void)script; }
void fwd_navigate(const wchar_t *uri) { (void)uri; }
void fwd_post_message(const wchar_t *text) { (void)text; }
void fwd_set_bounds(RECT bounds) { (void)bounds; }
void fwd_set_visible(BOOL visible) { (void)visible; }
void fwd_stop(void) {}
