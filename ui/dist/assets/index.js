import { product } from "/assets/shared.js";

// Stand-in for the interface build: the real one replaces this folder.
const root = document.getElementById("root");
root.textContent = `${product}: no interface build is embedded in this program.`;

// Report start-up as the interface does, so that the covered window is shown and uncovered.
const invoke = window.lanternix && window.lanternix.invoke;
if (invoke) {
  const stage = (name, token) => invoke("startup_presentation", { stage: name, token, color: "#FCFCFD" });
  stage("bootstrap")
    .then(({ token }) => stage("ready", token))
    .then(({ token }) => new Promise((done) => requestAnimationFrame(() => done(token))))
    .then((token) => stage("painted", token))
    .catch(() => {});
}
