import { product } from "/assets/shared.js";

// Stand-in for the interface build: the real one replaces this folder.
const root = document.getElementById("root");
root.textContent = `${product}: no interface build is embedded in this program.`;
