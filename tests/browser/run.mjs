// One process, one browser: every test file of the local pages registers here.
import './status.test.mjs';
import './app.test.mjs';
import './dev.test.mjs';
