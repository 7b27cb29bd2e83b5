// End-to-end tests on the real engine follow once its loading and export are in.
