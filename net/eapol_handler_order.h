#pragma once
// The EAPOL handlers' order: a frame goes to the first handler of its type.
#define EAPOL_HANDLER_ORDER_KEY "01" // EAPOL-Key (type 3)
