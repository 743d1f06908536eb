export const product = "Lanternix";
