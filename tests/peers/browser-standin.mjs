// A headless stand-in for the desktop's default browser, for sign-ins through the real program.
// Registered as the x-scheme-handler/https application of a test's XDG folders, it is started
// with the page to open as its last argument:
//
//   node browser-standin.mjs --identity https://localhost:P --ca ca.pem --login NAME
//                            --program PROGRAM --log FILE URL
//
// It walks the authorization page as user NAME through the identity server's login form (the
// server's POST /control/login does the walking with a cookie jar of its own) to the
// brivano-vesk://oauth/callback location, and hands that link to PROGRAM as its only argument,
// as the desktop does when a browser opens a link of the program's scheme: a second start,
// which passes it to the running program. FILE gets one line per page opened: "opened",
// then "handed over" or "stopped <status>" (never the link itself).
//
//   node browser-standin.mjs --answer --program PROGRAM --log FILE URL
//
// stands in for an identity server where the user is signed in already: the authorization
// request URL is answered at once with a code and the request's own state at its redirect_uri
// (the website's sign-in through the program's hand-off, whose identity server is not on
// loopback), handed to PROGRAM in the same way.
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { postJson } from './peer-kit.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const identity = option('--identity');
const login = option('--login');
const program = option('--program');
const logFile = option('--log');
const page = args[args.length - 1];
const note = (line) => fs.appendFileSync(logFile, line + '\n');

// The authorization request answered as a signed-in user's: a code and its state, at its
// redirect_uri (in the query, as the request's response_mode asks).
function answerAtOnce(request) {
  const asked = new URL(request).searchParams;
  const back = new URL(asked.get('redirect_uri'));
  back.search = new URLSearchParams({ state: asked.get('state'), code: 'standin-code' }).toString();
  return back.href;
}

note('opened');
let callback;
if (args.includes('--answer')) {
  callback = answerAtOnce(page);
} else {
  const ca = fs.readFileSync(option('--ca'));
  const answer = await postJson(new URL('/control/login', identity), ca, { authorize: page, login });
  if (!answer.callback) {
    note(`stopped ${answer.status}`);
    process.exit(1);
  }
  callback = answer.callback;
}
const second = spawn(program, [callback], { stdio: 'ignore' });
second.on('exit', (code) => {
  note(code === 0 ? 'handed over' : `second start ended with ${code}`);
  process.exit(code === 0 ? 0 : 1);
});
