// libcurl's start-up for the process: every block it frees is wiped first.
#pragma once

namespace hv {

// Initialises libcurl once for the process with allocation functions that wipe every block
// before it goes back to the heap: its request buffer and its copies of the header lines
// hold credentials (HTTP Basic, S3 signatures). Every user of libcurl calls this before its
// first handle; libcurl takes allocation functions only at its first initialisation.
void init_curl_wiping();

}  // namespace hv
