#pragma once

namespace pelquin::test {

// Whether anything accepts a connection on 127.0.0.1 at the port.
bool accepts_connections(int port);

// A process with this id is neither running nor left unreaped.
bool process_gone(long pid);

}  // namespace pelquin::test
