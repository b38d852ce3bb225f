#pragma once
/* Resource identifiers of the Windows program, shared by its .rc script and the C++ code
   that loads them; plain C preprocessor only, as the resource compiler reads it too. */

#define CVH_IDI_APP 1
