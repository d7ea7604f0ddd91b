#pragma once
// The login form: user name and password into the "username" and "password" settings.

namespace tarn {

// 0 once the form is accepted and both settings are stored, or an error.
int login_ui();

} // namespace tarn
