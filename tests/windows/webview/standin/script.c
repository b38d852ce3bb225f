/* The scripted mode: not written yet. */
#include "core.h"

int script_enabled(void) { return 0; }
void script_on_environment(void) {}
void script_on_controller(HWND parent) { (void)parent; }
void script_on_document(int document) { (void)document; }
void script_on_page_message(const wchar_t *text) { (void)text; }
void script_on_parent_destroyed(void) {}
void script_finish_report(void) {}
