#pragma once
// ensureAceInitialized: starts the ACE library (its object manager) once per
// process. A program calls it before it creates any client object; every
// other first user may call it as well, in any order. Any thread.

// True once the library is started (by this call or an earlier one).
bool ensureAceInitialized();
